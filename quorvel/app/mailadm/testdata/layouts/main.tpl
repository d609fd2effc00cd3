{{%AUTOESCAPE context="HTML"}}<main>{{>content}}</main>
